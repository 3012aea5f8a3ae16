import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function ServicesView() {
  return <ViewPlaceholder title="Services" />;
}
