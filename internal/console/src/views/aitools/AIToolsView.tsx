import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function AIToolsView() {
  return <ViewPlaceholder title="AI Tools" />;
}
